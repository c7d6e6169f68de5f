export { AiServicesDialog } from '../chat/AiServicesDialog';
